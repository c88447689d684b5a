// The port class header, with IDmaChannel::PhysicalAddress declared as the
// port class driver really calls it.
//
// The platform's compiler returns a structure from a member function through
// a hidden result pointer passed after `this`, hands that pointer back in
// EAX and has the callee pop both. mingw-w64's header declares the slot as
// returning PHYSICAL_ADDRESS by value, which g++ compiles to a return in
// EDX:EAX popping only `this`: a port calling that slot would find garbage
// in EAX and its stack four bytes off. So the slot's declaration is
// rewritten, while the header is read, to take the result pointer and
// return it; the driver implements it in that form. The x64 rule is the
// same (the result pointer in RDX after `this` in RCX, handed back in RAX),
// where g++ would return the 8-byte union itself in RAX: so the same
// rewrite serves both images.
#pragma once

#define PhysicalAddress(...) *PhysicalAddress(PPHYSICAL_ADDRESS Address)
#include_next <portcls.h>
#undef PhysicalAddress
