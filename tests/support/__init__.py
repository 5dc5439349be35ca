"""What the tests share: fixtures' parts, fakes, stand-in modules and subprocess runs.

- ``extension``: the module under test, its traceback entry, calls through the C API.
- ``fakes``: hostile and recording stand-ins that several test files use.
- ``pure``: pure-Python numpy, estimator and sibling modules, used in-process and copied as
  files into throwaway packages.
- ``packages``: throwaway packages and the subprocesses that import from them.
- ``leaks``: the one measurement of reference and block growth, also copied into packages.
- ``paths``: kdeplot's success and failure paths over the pure modules, for leak checks;
  ``real_paths``: those through the package's own modules.
- ``kdeplot_source``: the Python module the extension stands for, read with ``ast``.
- ``page_figures``: figures for the page, image and browser tests.
- ``races``: calls into the kernel while another thread writes into the arrays it reads.
- ``streams``: samples in parts for the streaming and Dask tests, the in-memory estimate
  they must reproduce, and the same sample as Parquet files and as one table.
"""
