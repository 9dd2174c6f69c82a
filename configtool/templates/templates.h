// The configuration program's resources, for the dialog framework.
#pragma once

#include "resource.h"
#include "vzafxres.h"

extern const vzafx::ResourceTable kConfigToolResources;
