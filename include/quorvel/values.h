// Placeholder: the fixed-layout values carried in archives (date-time, decimal, GUID).
#pragma once

namespace QuorvelCSC {
class DateTime;
class Decimal;
class Guid;
}  // namespace QuorvelCSC
