// lvpm_handler.cpp
#include "lvpm_internal.h"
