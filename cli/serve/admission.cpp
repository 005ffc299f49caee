/*
 * Checks and updates the counts under one mutex, so two threads cannot both take the last room.
 */
#include "admission.h"

namespace veltro::cli::serve {

bool Admission::enter(std::size_t bytes)
{
    std::lock_guard<std::mutex> g(m_);
    // A sum could wrap; the subtraction cannot while bytes_ stays within max_bytes_.
    if (requests_ >= max_requests_ || bytes > max_bytes_ - bytes_) return false;
    ++requests_;
    bytes_ += bytes;
    return true;
}

bool Admission::grow(std::size_t bytes)
{
    std::lock_guard<std::mutex> g(m_);
    if (bytes > max_bytes_ - bytes_) return false;
    bytes_ += bytes;
    return true;
}

void Admission::give_back(std::size_t bytes)
{
    std::lock_guard<std::mutex> g(m_);
    bytes_ -= bytes;
}

// Expects just what the request still holds: more could wrap bytes_.
void Admission::leave(std::size_t bytes)
{
    std::lock_guard<std::mutex> g(m_);
    --requests_;
    bytes_ -= bytes;
}

}  // namespace veltro::cli::serve
