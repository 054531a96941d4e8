#include "vyr/util/result.h"
