// A typed work-array field as the void ** that the storage functions take.
#pragma once

template <typename T> void **slot(T **field)
{
    return reinterpret_cast<void **>(field);
}
