// The console's line settings, not connected yet: the settings code that
// remote port control brings to serial/ (rate and framing, DTR and RTS,
// breaks) is what apply_line_settings is to call. Until then no change is
// applied, and console pages show their line controls disabled.
#include "session/console_control.h"

#include <cerrno>

int apply_line_settings(const line_settings &)
{
    return -ENOSYS;
}
