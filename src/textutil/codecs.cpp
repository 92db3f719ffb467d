#include "textutil/codecs.h"
