// lvpm_io_curl.cpp
#include "lvpm_internal.h"
