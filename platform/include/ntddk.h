// The kernel API for drivers of the host model. Everything lives in wdm.h;
// this header is the one drivers include, as on Windows.
#pragma once

#include <wdm.h>
