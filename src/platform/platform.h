#pragma once

#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/native.h"
#include "platform/power.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "platform/threads.h"

namespace zp::platform {

// Everything the engine may ask of an operating system. The engine is handed
// one of these and reaches the machine through nothing else. The referenced
// objects outlive every engine object that holds the Platform.
struct Platform {
  Clock& clock;
  Sync& sync;
  Threads& threads;
  Processes& processes;
  NativeSystem& native;
  System& system;
  Files& files;
  Registry& registry;
  Desktop& desktop;
  DebugOutput& debug;
  PowerPlans& power;
  Services& services;
};

}  // namespace zp::platform
