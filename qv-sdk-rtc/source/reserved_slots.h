// The slots of the engine interfaces that the add-on never calls: the
// stand-in fills them with operations that do nothing, so that its classes
// only spell out what they record.
#pragma once

#include "ILumoraDeviceManager.h"
#include "ILumoraRTCCloud.h"

namespace qv_engine_control {

class ReservedCloudSlots : public LumoraRTC::ILumoraRTCCloud {
 public:
  void reserved03() override {}
  void reserved04() override {}
  void reserved05() override {}
  void reserved07() override {}
  void reserved23() override {}
  void reserved25() override {}
  void reserved26() override {}
  void reserved27() override {}
  void reserved29() override {}
  void reserved30() override {}
  void reserved38() override {}
  void reserved39() override {}
  void reserved40() override {}
  void reserved41() override {}
  void reserved42() override {}
  void reserved44() override {}
  void reserved45() override {}
  void reserved46() override {}
  void reserved47() override {}
  void reserved48() override {}
  void reserved49() override {}
  void reserved50() override {}
  void reserved57() override {}
  void reserved64() override {}
  void reserved67() override {}
  void reserved68() override {}
  void reserved69() override {}
  void reserved70() override {}
  void reserved71() override {}
  void reserved72() override {}
  void reserved75() override {}
  void reserved76() override {}
  void reserved79() override {}
  void reserved82() override {}
  void reserved83() override {}
  void reserved84() override {}
  void reserved85() override {}
  void reserved86() override {}
  void reserved87() override {}
  void reserved90() override {}
  void reserved91() override {}
  void reserved92() override {}

 protected:
  ~ReservedCloudSlots() override = default;
};

class ReservedDeviceManagerSlots : public LumoraRTC::ILumoraDeviceManager {
 public:
  void reserved04() override {}
  void reserved05() override {}
  void reserved06() override {}
  void reserved07() override {}
  void reserved09() override {}

 protected:
  ~ReservedDeviceManagerSlots() override = default;
};

}  // namespace qv_engine_control
