#include "platform/console/frontend.h"

int UnansweredBox(unsigned flags) { return (flags & MB_TYPEMASK) == MB_YESNO ? IDNO : IDOK; }
