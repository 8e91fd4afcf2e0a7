// MinGW spells the Windows SDK header in lower case.
#pragma once
#include <tlhelp32.h>
