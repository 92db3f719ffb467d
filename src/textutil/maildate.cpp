#include "textutil/maildate.h"
