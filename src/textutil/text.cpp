#include "textutil/text.h"
