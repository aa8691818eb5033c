#include "ui/look/EmbeddedResources.h"

namespace EmbeddedResources
{
    const char* getNamedResource (const char*, int& sizeInBytes) noexcept
    {
        sizeInBytes = 0;
        return nullptr;
    }
}
