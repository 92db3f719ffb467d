#include "mime/inlinewords.h"
