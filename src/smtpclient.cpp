#include "smtpclient.h"
