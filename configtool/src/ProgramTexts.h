// The program's own texts that tell an administrator what to do next: they
// name the tools of the system the program runs on.
#pragma once

// Apply could not store the settings, so it left the service alone.
extern const char* const kSaveFailedText;
// The settings were stored, but the service was not restarted: it could not
// be opened, or it did not stop. It still runs with the old settings.
extern const char* const kNotRestartedText;
// The settings were stored and the service stopped, but it did not run again.
extern const char* const kNotRunningText;
