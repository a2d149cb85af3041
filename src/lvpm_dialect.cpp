// lvpm_dialect.cpp
#include "lvpm_internal.h"
