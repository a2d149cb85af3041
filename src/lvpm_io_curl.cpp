// lvpm_io_curl.cpp: the built-in HTTP transport hook. The plug-in carries no
// HTTP stack of its own (every request goes through a transport the host
// hands in), so there is no built-in transport to offer.
#include "lvpm_internal.h"

const quarnel_io *lvpm_io_curl() { return nullptr; }
