// Gives the interface and class identifiers named through DEFINE_GUID their
// one definition in the driver image. The kernel-streaming identifiers come
// from the platform's GUID library.
#include <initguid.h>
#include "sco_audio.h"
