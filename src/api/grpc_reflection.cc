/*
 * Answers gRPC reflection requests from the descriptors compiled into the program.
 * ServerReflectionInfo reads requests one at a time and writes one answer for each; Answer finds
 * the matching file or list, and AddFile serialises a file with its dependencies. The list of file
 * names already sent belongs to one stream and is passed through all three.
 */
#include "api/grpc_reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>

namespace morwick::api::grpcapi {
namespace {

namespace pb = google::protobuf;
using grpc::reflection::v1::ServerReflectionRequest;
using grpc::reflection::v1::ServerReflectionResponse;

// Adds `file` and the files it depends on, depth first, skipping those already sent.
void AddFile(const pb::FileDescriptor* file, std::vector<std::string>& sent,
             grpc::reflection::v1::FileDescriptorResponse* out) {
  if (std::find(sent.begin(), sent.end(), file->name()) != sent.end()) return;
  // Recorded before the recursion, so a shared dependency is sent once. If a imports b and c, and
  // both import d, the order is a, b, d, c.
  sent.push_back(file->name());
  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  proto.SerializeToString(out->add_file_descriptor_proto());
  for (int i = 0; i < file->dependency_count(); ++i) AddFile(file->dependency(i), sent, out);
}

grpc::Status NotFound(const char* what) { return grpc::Status(grpc::StatusCode::NOT_FOUND, what); }

}  // namespace

ServerReflectionResponse ServerReflectionV1::Answer(const ServerReflectionRequest& request,
                                                    std::vector<std::string>& sent) const {
  // The pool owns the descriptors found below, so none of these pointers are freed here.
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  ServerReflectionResponse response;
  response.set_valid_host(request.host());
  *response.mutable_original_request() = request;
  const pb::FileDescriptor* file = nullptr;
  grpc::Status status;
  switch (request.message_request_case()) {
    case ServerReflectionRequest::kListServices:
      for (const std::string& name : services_) {
        response.mutable_list_services_response()->add_service()->set_name(name);
      }
      return response;
    case ServerReflectionRequest::kFileByFilename:
      file = pool->FindFileByName(request.file_by_filename());
      if (file == nullptr) status = NotFound("File not found.");
      break;
    case ServerReflectionRequest::kFileContainingSymbol:
      file = pool->FindFileContainingSymbol(request.file_containing_symbol());
      if (file == nullptr) status = NotFound("Symbol not found.");
      break;
    case ServerReflectionRequest::kFileContainingExtension: {
      const auto& ext = request.file_containing_extension();
      const pb::Descriptor* type = pool->FindMessageTypeByName(ext.containing_type());
      // The extension lookup needs a type, so an unknown type skips it; the message below then
      // tells the two failures apart.
      const pb::FieldDescriptor* field =
          type == nullptr ? nullptr : pool->FindExtensionByNumber(type, ext.extension_number());
      if (field == nullptr) {
        status = NotFound(type == nullptr ? "Type not found." : "Extension not found.");
      } else {
        file = field->file();
      }
      break;
    }
    case ServerReflectionRequest::kAllExtensionNumbersOfType: {
      const pb::Descriptor* type =
          pool->FindMessageTypeByName(request.all_extension_numbers_of_type());
      if (type == nullptr) {
        status = NotFound("Type not found.");
        break;
      }
      std::vector<const pb::FieldDescriptor*> extensions;
      pool->FindAllExtensions(type, &extensions);
      // Created even when no extensions were found, so a known type without any gets its name and
      // an empty list, not an error.
      auto* out = response.mutable_all_extension_numbers_response();
      out->set_base_type_name(type->full_name());
      for (const pb::FieldDescriptor* e : extensions) out->add_extension_number(e->number());
      return response;
    }
    default:
      status = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
      break;
  }
  // A failed lookup is reported inside the response, so the stream stays open for further
  // requests.
  if (!status.ok()) {
    auto* error = response.mutable_error_response();
    error->set_error_code(status.error_code());
    error->set_error_message(status.error_message());
    return response;
  }
  // Only the three file lookups get this far, and each has set file or an error status by now.
  AddFile(file, sent, response.mutable_file_descriptor_response());
  return response;
}

grpc::Status ServerReflectionV1::ServerReflectionInfo(
    grpc::ServerContext*,
    grpc::ServerReaderWriter<ServerReflectionResponse, ServerReflectionRequest>* stream) {
  ServerReflectionRequest request;
  std::vector<std::string> sent;
  // Read returns false once the client has finished sending or the call is broken.
  while (stream->Read(&request)) {
    if (!stream->Write(Answer(request, sent))) break;
  }
  return grpc::Status::OK;
}

}  // namespace morwick::api::grpcapi
