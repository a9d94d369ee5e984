#pragma once

#include <QString>

// The system's text for an errno value, safe to call from any thread.
QString ErrnoText(int error);
