#include "config/file.h"
