// lvpm_wire.cpp
#include "lvpm_internal.h"
