// Windows: the program runs with the rights its user started it with; the
// registry's own errors say what is missing.
#include "RightsNotice.h"

void ShowRightsNoticeIfNeeded() {}
