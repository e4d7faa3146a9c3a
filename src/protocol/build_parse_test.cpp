#include "protocol/parse.h"
