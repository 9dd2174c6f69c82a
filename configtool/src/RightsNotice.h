// The start-up notice for a run that cannot store the configuration.
#pragma once

// Tells the user, before anything else is shown, when this run lacks the
// rights to store settings and restart the service, and how to get them.
// Windows runs the program as its user started it and shows nothing.
void ShowRightsNoticeIfNeeded();
