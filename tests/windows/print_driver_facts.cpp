// Starts the driver on the host model over a simulated headset and prints
// what an installation must agree with: the subdevices it registers and the
// Name GUID of the wave filter's component id, one fact per line:
//   subdevice Wave
//   component-name {A7406E2C-...}
// The INF check compares them with windows/scoaudio.inf.
#include <cstdio>
#include <memory>
#include <string>

#include "headset/headset.h"
#include "kernel/kernel_model.h"
#include "portcls/portcls_model.h"
#include "sco_audio.h"

namespace {

int Fail(const char* what, NTSTATUS status) {
    std::fprintf(stderr, "print_driver_facts: %s failed: 0x%08X %s\n", what,
                 static_cast<unsigned>(status), portcls::LastError().c_str());
    return 1;
}

} // namespace

int main() {
    headset::Headset headset;
    std::unique_ptr<portcls::AdapterDriver> driver;
    NTSTATUS status = portcls::AdapterDriver::Load(DriverEntry, &driver);
    if (!NT_SUCCESS(status))
        return Fail("loading the driver", status);
    PDEVICE_OBJECT fdo = nullptr;
    status = driver->AddDevice(headset.Pdo(), &fdo);
    if (!NT_SUCCESS(status))
        return Fail("AddDevice", status);
    status = portcls::StartDevice(fdo);
    if (!NT_SUCCESS(status))
        return Fail("StartDevice", status);

    int result = 0;
    for (const std::wstring& name : portcls::SubdeviceNames(fdo)) {
        std::printf("subdevice %ls\n", name.c_str());
    }
    {
        std::unique_ptr<portcls::KsFilter> wave;
        status = portcls::KsFilter::Open(fdo, L"Wave", &wave);
        if (!NT_SUCCESS(status)) {
            result = Fail("opening the Wave filter", status);
        } else {
            KSCOMPONENTID id = {};
            ULONG size = sizeof(id);
            status =
                wave->Property(portcls::kFilterNode, KSPROPSETID_General,
                               KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET, &id, &size);
            if (!NT_SUCCESS(status) || size != sizeof(id)) {
                result = Fail("reading the component id", status);
            } else {
                std::printf("component-name %s\n", portcls::GuidToString(id.Name).c_str());
            }
        }
    }
    status = portcls::RemoveDevice(fdo);
    if (!NT_SUCCESS(status))
        result = Fail("RemoveDevice", status);
    driver->Unload();
    return result;
}
