// The imaging codes live with the image model, the lowest layer that uses them; this name stays for
// code that includes them from the file layer.
#pragma once

#include "image/kelImageTypeDef.h"
