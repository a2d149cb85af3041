// lvpm_io_fake.cpp
#include "lvpm_internal.h"
