// Host.Installation.h - module Host.Installation: what a node adds to a fresh installation at its
// start, beside the system database its first start creates: the [File] key of the secrets file,
// which module and class files are encrypted with, the container application every script
// context imports, and the runner application of kestrova.command with the example
// "Examples.Hello", from the folder "runner-app" beside the program.
#pragma once

#include <string>

namespace kestrova {

class TKSServer;

//! The record of the runner application and of the example in "SYS$APP".
inline constexpr const char* kRunnerAppID = "00000000000000000000000000100000";
inline constexpr const char* kExampleAppID = "00000000000000000000000000100001";
//! The container application (type "C") that the start of every script context imports.
inline constexpr const char* kContainerAppID = "00000000000000000000000000100002";
inline constexpr const char* kContainerAppName = "System.Internals.Container";

//! Adds a [File] section of random values (Key 32 characters, IV 16) to the secrets file when it
//! has none; the file is made with mode 0600 when missing, and values that are there are never
//! replaced (a section that lacks one of them is logged, not changed).
void EnsureFileSecrets();

//! Stores the container application when neither its record nor an application of its name is
//! there, and the runner application (and the example, unless its record exists) when the
//! runner's record is missing, with their files through the node's own document service; logs
//! what it did or why it could not.
void InstallRunnerApplications(TKSServer& server);

}  // namespace kestrova
