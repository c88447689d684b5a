// Shared test support for the driver core: a clean model per test, a
// functional device object over a simulated headset, and the pool check
// every test ends with.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/kernel_model.h"
#include "headset/headset.h"
#include "portcls/portcls_model.h"

#include "sco_audio.h"
#include "sco_unknown.h"
#include "sco_transport.h"
#include "adapter.h"
#include "resident_pool.h"

namespace sco_test {

inline const ULONG kTagCreator = km::PoolTagValue("PcCr");
inline const ULONG kTagDriver = km::PoolTagValue("Scoa");
inline const ULONG kTagRegistry = km::PoolTagValue("Wdm ");

// Every test starts from a fresh model and ends with none of the driver's
// pool outstanding.
class ModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        km::ResetModel();
        for (ULONG node = 0; node < TOPO_NODE_COUNT; ++node) {
            NodeMuteTable[node] = 0;
            NodeGainTable[node] = 0;
        }
        AdapterDeviceObject = nullptr;
    }
    void TearDown() override {
        km::ClearFaults();
        for (ULONG tag : {kTagCreator, kTagDriver, kTagRegistry}) {
            EXPECT_EQ(km::GetPoolTagStats(tag).blocksOutstanding, 0u)
                << "pool tagged \"" << km::PoolTagName(tag) << "\" still allocated";
        }
    }
};

// A functional device object, laid out as AddDevice leaves it, attached over
// a headset's physical device object: what the adapter object is given.
class FunctionalDevice {
public:
    FunctionalDevice() {
        driver_ = km::CreateDriverObject(L"\\Driver\\scoaudio_test");
        EXPECT_EQ(IoCreateDevice(driver_, SCO_DEVICE_EXTENSION_SIZE, nullptr, FILE_DEVICE_KS, 0,
                                 FALSE, &fdo_),
                  STATUS_SUCCESS);
        IoAttachDeviceToDeviceStack(fdo_, headset_.Pdo());
        RecordTransportDeviceObject(fdo_, headset_.Pdo());
    }
    ~FunctionalDevice() {
        IoDetachDevice(headset_.Pdo());
        IoDeleteDevice(fdo_);
        km::DeleteDriverObject(driver_);
    }
    PDEVICE_OBJECT Fdo() const { return fdo_; }
    headset::Headset& Headset() { return headset_; }
    std::string SettingsKeyPath() const {
        return km::DeviceDriverKeyPath(headset_.Pdo()) + "\\Settings";
    }

private:
    headset::Headset headset_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
};

// The driver loaded into the PortCls model with one device added over a
// headset, not started: the functional device object as AddDevice made it.
class AddedDevice {
public:
    AddedDevice() {
        EXPECT_EQ(portcls::AdapterDriver::Load(DriverEntry, &driver_), STATUS_SUCCESS)
            << portcls::LastError();
        if (driver_ != nullptr) {
            EXPECT_EQ(driver_->AddDevice(headset_.Pdo(), &fdo_), STATUS_SUCCESS)
                << portcls::LastError();
        }
    }
    ~AddedDevice() {
        if (driver_ != nullptr)
            driver_->Unload();
    }
    PDEVICE_OBJECT Fdo() const { return fdo_; }
    headset::Headset& Headset() { return headset_; }
    portcls::AdapterDriver& Driver() { return *driver_; }
    std::string SettingsKeyPath() const {
        return km::DeviceDriverKeyPath(headset_.Pdo()) + "\\Settings";
    }

private:
    headset::Headset headset_;
    std::unique_ptr<portcls::AdapterDriver> driver_;
    PDEVICE_OBJECT fdo_ = nullptr;
};

// A new adapter object, held by one reference.
inline PSCOADAPTER NewAdapter() {
    PUNKNOWN unknown = nullptr;
    EXPECT_EQ(NewScoAdapter(&unknown, IID_IScoAdapter, nullptr, kResidentPool), STATUS_SUCCESS);
    return static_cast<PSCOADAPTER>(unknown);
}

inline ScoAdapter* AsObject(PSCOADAPTER adapter) {
    return static_cast<ScoAdapter*>(adapter);
}

// The reference count as the next AddRef/Release pair sees it.
inline ULONG CountOf(PUNKNOWN unknown) {
    unknown->AddRef();
    return unknown->Release();
}

} // namespace sco_test
