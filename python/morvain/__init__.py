"""morvain: the model store and trainer of PCA monitoring models.

The demonstration driver of ``quorvel`` looks models up here with
:func:`get_model_by_ID` and :func:`get_model_by_id_and_version`; both return a
model description record::

    {"algorithm": "PCA",
     "pointInfo": [{"name": ..., "lock": ...}, ...],
     "para": {"Model_info": <model record>}}

:func:`train` builds the model record from normal operating data (with
``lags`` > 0 a dynamic model of the augmented samples that :func:`lagged`
builds) and :func:`describe` wraps it into a description record, whose
base points, lags and locks every scorer reads through :func:`monitored_model`; :func:`save`,
:func:`list_models`, :func:`show` and :func:`delete` manage the store, an
SQLite file named by the setting ``MORVAIN_STORE``. :func:`make_adaptive`
makes a trained description adaptive, :func:`updated` learns a span of
normal samples into its next version, named by :func:`version_name`, at the
cadence :func:`boundaries` cuts (see :mod:`morvain.adaptive`).
"""

from .adaptive import Adaptation, adaptation, boundaries, make_adaptive, updated, version_name
from .errors import InputError, MorvainError, NotStoredError, SettingsError, StoreError
from .store import (
    LATEST,
    StoredModel,
    default_store_path,
    delete,
    get_model_by_ID,
    get_model_by_id_and_version,
    list_models,
    save,
    show,
)
from .lags import lag_column_names, lagged
from .missing import MissingDataWarning
from .monitored import MonitoredModel, monitored_model
from .record import describe
from .training import control_limits, train

__all__ = [
    "LATEST",
    "Adaptation",
    "InputError",
    "MissingDataWarning",
    "MonitoredModel",
    "MorvainError",
    "NotStoredError",
    "SettingsError",
    "StoreError",
    "StoredModel",
    "adaptation",
    "boundaries",
    "control_limits",
    "default_store_path",
    "delete",
    "describe",
    "get_model_by_ID",
    "get_model_by_id_and_version",
    "lag_column_names",
    "lagged",
    "list_models",
    "make_adaptive",
    "monitored_model",
    "save",
    "show",
    "train",
    "updated",
    "version_name",
]
