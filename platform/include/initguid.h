// On the host every DEFINE_GUID is already an inline definition, so this
// header only records that the includer asked for the GUIDs' storage.
#pragma once

#ifndef INITGUID
#define INITGUID
#endif
