// lvpm_util.cpp
#include "lvpm_internal.h"
