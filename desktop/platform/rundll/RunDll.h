// The helper library "run.dll" that the client loads from its "cmd" folder:
// the exports it resolves by name and their C signatures. Text results are
// owned by the library (valid until the next call on the same thread).
//
// On this platform the library is our own shared object (RunDll.cpp) that
// starts, restarts and kills the real core as a detached process and acts on
// the simulated Windows host. Every call is appended to a trace file, and
// environment switches make a call fail, return a given value or hang:
//
//   BRIMO_RUNDLL_TRACE         trace file (default: run.dll.trace beside the library)
//   BRIMO_RUNDLL_STATE_DIR     folder of the core's pid files (default: beside the library)
//   BRIMO_RUNDLL_CORE_LOG      file that takes the started core's stdout/stderr (default: none)
//   BRIMO_RUNDLL_FAULT_<Export>  "fail" | "return:<value>" | "hang" | "hang:<ms>"
//
// Trace lines: "<epoch ms> <pid> <tid> enter <Export> <argument>" and
// "<epoch ms> <pid> <tid> leave <Export> <result>".
#pragma once

#include <cstdint>

extern "C" {
// Installs the TAP adapter from the driver folder; the text names "tap0901" on success.
const char* InstallTap(const char* driverDir);
// Removes every TAP adapter; the text holds "NET" per removed device or "No devices were removed".
const char* DelTap(const char* driverDir);
// Starts coreDir/brimocore.exe detached: its process id, -2 when the program is missing, -1 when it cannot
// start.
int32_t RunServer(const char* coreDir);
// Ends the running core, then starts it as RunServer does (same results).
int32_t RestartService(const char* coreDir);
// Keeps the port out of the dynamic range: 1 reserved now, 0 reserved already, -1 on failure.
int32_t EnsurePortReserved(int32_t port);
// State of the control port: 1 free, 2 held by a core that answers "/time", 0 held by something that does
// not.
int32_t DecPort(int32_t port);
// Routes of 127.0.0.0/8 back on the loopback interface: the number of changes made, -1 on failure.
int32_t RepairLoopbackRoute(void);
// Ends the core: 1 killed, 0 none running, -1 it could not be ended.
int32_t KillServiceProcess(void);
}

using RunDllTextFn = const char* (*)(const char*);
using RunDllPathFn = int32_t (*)(const char*);
using RunDllPortFn = int32_t (*)(int32_t);
using RunDllVoidFn = int32_t (*)();
