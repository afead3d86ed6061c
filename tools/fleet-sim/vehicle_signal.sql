CREATE TABLE IF NOT EXISTS vehicle_signal
(
    VIN LowCardinality(String),
    timestamp DateTime,
    speed_kmh Float64,
    battery_soc_pct Float64,
    odometer_km Float64,
    latitude Float64,
    longitude Float64,
    firmware_version LowCardinality(String)
)
ENGINE = MergeTree()
PARTITION BY toYYYYMMDD(timestamp)
ORDER BY (VIN, timestamp)
