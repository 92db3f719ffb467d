#include "mime/charset.h"
