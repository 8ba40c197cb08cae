"""Reading MCAP files back with the mcap package's reader and protobuf's
own decoder, independently of the writer under test."""

from __future__ import annotations

from collections import defaultdict

import pyarrow as pa
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
from mcap.reader import make_reader


def message_class(schema):
    pool = descriptor_pool.DescriptorPool()
    for file in descriptor_pb2.FileDescriptorSet.FromString(schema.data).file:
        pool.Add(file)
    return message_factory.GetMessageClass(pool.FindMessageTypeByName(schema.name))


def read_messages(path):
    """{topic: [(log_time, publish_time, {field: value})]} and the summary;
    a field not in a message is None."""
    topics = defaultdict(list)
    classes = {}
    with open(path, "rb") as file:
        reader = make_reader(file, validate_crcs=True)
        summary = reader.get_summary()
        for schema, channel, message in reader.iter_messages(log_time_order=False):
            assert schema.encoding == "protobuf" and channel.message_encoding == "protobuf"
            if schema.id not in classes:
                classes[schema.id] = message_class(schema)
            decoded = classes[schema.id].FromString(message.data)
            values = {
                field.name: getattr(decoded, field.name)
                if not field.has_presence or decoded.HasField(field.name)
                else None
                for field in decoded.DESCRIPTOR.fields
            }
            topics[channel.topic].append((message.log_time, message.publish_time, values))
    return topics, summary


def as_message_values(table: pa.Table, column: str) -> list:
    """A Parquet column's values as the messages carry them: times and
    durations as integers in their unit, everything else as it is."""
    values = table.column(column)
    if pa.types.is_timestamp(values.type) or pa.types.is_duration(values.type):
        values = values.cast(pa.int64())
    return values.to_pylist()
