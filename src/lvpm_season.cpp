// lvpm_season.cpp
#include "lvpm_internal.h"
