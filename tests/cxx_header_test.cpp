// The C host of c_header_test.c compiled as C++. The headers come first, so
// they are held to -Wold-style-cast as well; the host's own C casts are not.
#include "quarnel-io.h"
#include "trov.h"

#pragma GCC diagnostic ignored "-Wold-style-cast"
#include "c_header_test.c"
