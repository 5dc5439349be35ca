"""Pure-Python stand-ins for numpy, the estimator and the package's siblings.

Release-built numpy changes reference counts without updating the debug interpreter's total,
and importing it makes every garbage collection slow, so the paths measured by references and
allocations touch only these. Each module is used in-process as it is, and copied as a file
into throwaway packages under the name it stands for (``support.packages.PURE_PACKAGE``).
"""
