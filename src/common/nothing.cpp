// Stands in for a subsystem library that has no source of its own yet.
namespace mx {}
