"""An estimator whose covariance is fixed: bandwidth 0.5, so three bandwidths are 1.5."""


class _Covariance:
    @staticmethod
    def squeeze():
        return 0.25


class gaussian_kde:
    covariance = _Covariance()

    def __init__(self, data):
        self.data = data
