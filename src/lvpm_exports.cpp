// lvpm_exports.cpp
#include "lvpm_internal.h"
