#include "shell/standin_window.h"
