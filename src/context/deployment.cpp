#include "context/deployment.h"
