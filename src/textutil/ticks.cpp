#include "textutil/ticks.h"
