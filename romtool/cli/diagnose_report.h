// What romtool-cli says when the device search found nothing it can use.
#pragma once

#include "session.h"

// Sets the exit code and message of a search that found no device: no supported device,
// or devices that are there but cannot be opened (and why, with the remedy).
void ReportNoDevice(CommandResult& result, TerminalDialogs& dialogs);
