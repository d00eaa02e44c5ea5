// Device manager and the engine-owned collections it hands out.
//
// Collections and descriptions belong to the engine; the caller reads them and
// hands each back exactly once with release(). Any text may be null.
#pragma once

#include "LumoraRTCDefines.h"

namespace LumoraRTC {

class ILumoraDeviceCollection {
 public:
  virtual uint32_t getCount() = 0;                       // 1
  virtual const char* getDeviceName(uint32_t index) = 0;  // 2
  virtual const char* getDeviceId(uint32_t index) = 0;    // 3
  virtual void release() = 0;                            // 4

 protected:
  virtual ~ILumoraDeviceCollection() = default;          // 0
};

class ILumoraDeviceInfo {
 public:
  virtual const char* getDeviceName() = 0;  // 1
  virtual const char* getDeviceId() = 0;    // 2
  virtual void release() = 0;               // 3

 protected:
  virtual ~ILumoraDeviceInfo() = default;   // 0
};

class ILumoraScreenCaptureSourceList {
 public:
  virtual uint32_t getCount() = 0;                                // 1
  // The same index always gives the same record; its pointers stay valid
  // until release().
  virtual ScreenCaptureSourceInfo getSourceInfo(uint32_t index) = 0;  // 2
  virtual void release() = 0;                                     // 3

 protected:
  virtual ~ILumoraScreenCaptureSourceList() = default;            // 0
};

// Owned by the engine instance; never null, never released by the caller.
class ILumoraDeviceManager {
 public:
  virtual ILumoraDeviceCollection* getDevicesList(int32_t type) = 0;             // 1
  virtual int32_t selectCurrentDevice(int32_t type, const char* deviceId) = 0;  // 2
  virtual ILumoraDeviceInfo* getCurrentDevice(int32_t type) = 0;               // 3
  virtual int32_t startCameraDeviceTest(LumoraViewHandle view) = 0;                      // 8
  virtual int32_t stopCameraDeviceTest() = 0;                                            // 10
  virtual int32_t startMicDeviceTest(uint32_t interval, bool playback) = 0;              // 11
  virtual int32_t stopMicDeviceTest() = 0;                                               // 12
  virtual int32_t startSpeakerDeviceTest(const char* filePath) = 0;                      // 13
  virtual int32_t stopSpeakerDeviceTest() = 0;                                           // 14
  virtual int32_t setCurrentDevice(int32_t type, const char* deviceId) = 0;     // 15

 protected:
  virtual ~ILumoraDeviceManager() = default;                                             // 0
};

}  // namespace LumoraRTC
