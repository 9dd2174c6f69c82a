// Windows: the administrator's tools are "Run as administrator", the
// Services console and the event log.
#include "ProgramTexts.h"

const char* const kSaveFailedText =
    "The settings could not be stored, so the service has not been restarted. Try using \"Run As Administrator\".";
const char* const kNotRestartedText =
    "The settings have been stored, but the service has not been restarted and still runs with the old settings. "
    "Try using \"Run As Administrator\", or restart the service in the Services console.";
const char* const kNotRunningText = "The settings have been stored, but the service did not start again. Check the "
                                    "service in the Services console or the event log.";
