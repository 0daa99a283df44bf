// HostRecords.h - the requests a test or benchmark sends a node for a data class and its records,
// over a native client of THostNode: the class added (302) and attached to a storage with its
// table (1011), and a record added (100), read by its id (121), edited (101) and deleted (110),
// each as the client socket session sends it. The node's errors are raised again (register them
// with THostNode::RegisterClientTables).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Rtl.Variant.h"
#include "Common.Types.h"

namespace kestrova {

class TData;
class TSocketClientConnection;

//! A field of a test class: its name, its type and its size (0: none).
struct THostField {
  std::string Name;
  TDataClassField::DataType Type = TDataClassField::DataType::dtVarString;
  int32_t Size = 0;
};

//! The text of a root class's definition: ID (32 characters, required) and the fields.
std::string ClassDefinitionText(const std::string& className, const std::vector<THostField>& fields);

//! Adds the class (identifier, name, label) with that definition, then attaches it to the storage
//! with its table created and active.
void AddDataClass(TSocketClientConnection& client, const std::string& classID, const std::string& className,
                  const std::string& definition, const std::string& storageName);

//! A record identifier of 32 hexadecimal digits made from three numbers.
std::string RecordID(uint32_t a, uint32_t b, uint64_t c);

using THostValues = std::vector<std::pair<std::string, Variant>>;

//! Adds the record with those field values (100).
void AddRecord(TSocketClientConnection& client, const std::string& className, const std::string& id,
               const THostValues& values);
//! Edits those fields of the record (101).
void EditRecord(TSocketClientConnection& client, const std::string& className, const std::string& id,
                const THostValues& values);
//! Deletes the record (110).
void DeleteRecord(TSocketClientConnection& client, const std::string& className, const std::string& id);
//! Reads the record by its id (121): the result set (no record: empty); from that storage alone
//! when one is named.
TRef<TData> ReadRecord(TSocketClientConnection& client, const std::string& className, const std::string& id,
                       const std::string& storage = "");

}  // namespace kestrova
