// The proxy record has no code of its own; this unit keeps the library
// non-empty until the transport lands.
#include "net/InternetProxySettings.h"
