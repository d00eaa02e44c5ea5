// Device manager and the engine-owned collections it hands out.
//
// As in the engine instance, operations are declared in slot order (slot 0
// the destructor, unused slots as reservedNN placeholders). Collections and
// descriptions belong to the engine; the caller reads them and hands each
// back exactly once with release(). Any text may be null.
#pragma once

#include "LumoraRTCDefines.h"

namespace LumoraRTC {

class ILumoraDeviceCollection {
 protected:
  virtual ~ILumoraDeviceCollection() = default;          // 0

 public:
  virtual uint32_t getCount() = 0;                       // 1
  virtual const char* getDeviceName(uint32_t index) = 0;  // 2
  virtual const char* getDeviceId(uint32_t index) = 0;    // 3
  virtual void release() = 0;                            // 4
};

class ILumoraDeviceInfo {
 protected:
  virtual ~ILumoraDeviceInfo() = default;   // 0

 public:
  virtual const char* getDeviceName() = 0;  // 1
  virtual const char* getDeviceId() = 0;    // 2
  virtual void release() = 0;               // 3
};

class ILumoraScreenCaptureSourceList {
 protected:
  virtual ~ILumoraScreenCaptureSourceList() = default;            // 0

 public:
  virtual uint32_t getCount() = 0;                                // 1
  // The same index always gives the same record; its pointers stay valid
  // until release().
  virtual ScreenCaptureSourceInfo getSourceInfo(uint32_t index) = 0;  // 2
  virtual void release() = 0;                                     // 3
};

// Owned by the engine instance; never null, never released by the caller.
class ILumoraDeviceManager {
 protected:
  virtual ~ILumoraDeviceManager() = default;                                        // 0

 public:
  virtual ILumoraDeviceCollection* getDevicesList(int32_t type) = 0;                // 1
  virtual int32_t selectCurrentDevice(int32_t type, const char* deviceId) = 0;      // 2
  virtual ILumoraDeviceInfo* getCurrentDevice(int32_t type) = 0;                    // 3
  virtual void reserved04() = 0;                                                    // 4
  virtual void reserved05() = 0;                                                    // 5
  virtual void reserved06() = 0;                                                    // 6
  virtual void reserved07() = 0;                                                    // 7
  virtual int32_t startCameraDeviceTest(LumoraViewHandle view) = 0;                 // 8
  virtual void reserved09() = 0;                                                    // 9
  virtual int32_t stopCameraDeviceTest() = 0;                                       // 10
  virtual int32_t startMicDeviceTest(uint32_t interval, bool playback) = 0;         // 11
  virtual int32_t stopMicDeviceTest() = 0;                                          // 12
  virtual int32_t startSpeakerDeviceTest(const char* filePath) = 0;                 // 13
  virtual int32_t stopSpeakerDeviceTest() = 0;                                      // 14
  virtual int32_t setCurrentDevice(int32_t type, const char* deviceId) = 0;         // 15
};

}  // namespace LumoraRTC
